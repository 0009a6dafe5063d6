// The built-in stylesheet of the landing page.
#include "server/landing_page.h"

namespace qm::server {
namespace {

// A full-screen blue gradient with white text, centred content and translucent cards that lift
// on hover, with slow looping animations.
//
// The gradient's two colours are registered custom properties so that browsers that know
// @property blend them smoothly; others switch the gradient at the half-way point.
// The list spans the page so that the cards' 80 % is of the page, not of their own text; a card
// is that width up to 600px plus its 25px padding on each side (650px in all); the gradient is
// fixed to the viewport so that it neither tiles nor stretches on a long page; a heading wider
// than a narrow phone wraps rather than overflowing it. The reduced-motion rule only stops the
// animations for readers who ask their browser for less motion.
// The card and link animations move the individual `translate` and `scale` properties, which
// compose with the hover `transform` instead of overriding it, so the hover lift stays visible
// while the cards float.
constexpr std::string_view kCSS = R"(
@property --gradient-from {
	syntax: "<color>";
	inherits: false;
	initial-value: #6e7dff;
}

@property --gradient-to {
	syntax: "<color>";
	inherits: false;
	initial-value: #00b5e2;
}

body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	--gradient-from: #6e7dff;
	--gradient-to: #00b5e2;
	background: linear-gradient(45deg, var(--gradient-from), var(--gradient-to));
	background-attachment: fixed;
	margin: 0;
	padding: 0;
	text-align: center;
	transition: all 0.3s ease-in-out;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	animation: gradientShift 8s infinite alternate ease-in-out;
}

h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 20px 0;
	color: #fff;
	text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
	overflow-wrap: anywhere;
	animation: bounce 3s infinite ease-in-out;
}

ul {
	list-style-type: none;
	width: 100%;
	padding: 0;
	margin: 50px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}

ul li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	-webkit-backdrop-filter: blur(10px);
	backdrop-filter: blur(10px);
	transition: transform 0.4s ease, box-shadow 0.4s ease;
	cursor: pointer;
	animation: float 5s infinite alternate ease-in-out;
}

ul li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}

a {
	color: #ffffff;
	font-weight: bold;
	font-size: 1.5em;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
	animation: pulse 3s infinite ease-in-out;
}

a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}

p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin: 20px auto 0;
	text-align: center;
}

p.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}

@keyframes gradientShift {
	0% {
		--gradient-from: #6e7dff;
		--gradient-to: #00b5e2;
	}
	100% {
		--gradient-from: #00b5e2;
		--gradient-to: #6e7dff;
	}
}

@keyframes bounce {
	0%, 100% {
		transform: translateY(0);
	}
	50% {
		transform: translateY(-10px);
	}
}

@keyframes float {
	from {
		translate: 0 0;
	}
	to {
		translate: 0 -10px;
	}
}

@keyframes pulse {
	0% {
		scale: 1;
	}
	50% {
		scale: 1.05;
	}
	100% {
		scale: 1;
	}
}

@media (max-width: 768px) {
	h1 {
		font-size: 3.5em;
	}

	ul li {
		width: 90%;
		font-size: 1.4em;
	}
}

@media (prefers-reduced-motion: reduce) {
	body, h1, ul li, a {
		animation: none;
		transition: none;
	}
}
)";

}  // namespace

std::string_view defaultLandingPageCSS() { return kCSS; }

}  // namespace qm::server
